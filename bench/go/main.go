// Times golang.org/x/crypto/argon2's IDKey for comparison with murl's
// engine. Usage: argon2-go -t passes -k memoryKiB -p lanes -l tagLength
// salt < password. Prints the hex tag and the seconds the derivation took.
package main

import (
	"encoding/hex"
	"flag"
	"fmt"
	"io"
	"os"
	"time"

	"golang.org/x/crypto/argon2"
)

func main() {
	passes := flag.Uint("t", 8, "passes")
	memory := flag.Uint("k", 262144, "memory in KiB")
	lanes := flag.Uint("p", 4, "lanes")
	tagLength := flag.Uint("l", 64, "tag length in bytes")
	flag.Parse()
	if flag.NArg() != 1 {
		fmt.Fprintln(os.Stderr, "usage: argon2-go [-t N] [-k KiB] [-p N] [-l N] salt < password")
		os.Exit(2)
	}
	password, err := io.ReadAll(os.Stdin)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	start := time.Now()
	tag := argon2.IDKey(password, []byte(flag.Arg(0)), uint32(*passes), uint32(*memory),
		uint8(*lanes), uint32(*tagLength))
	elapsed := time.Since(start)
	fmt.Printf("%s %.6f\n", hex.EncodeToString(tag), elapsed.Seconds())
}
