#!/bin/sh
# Each room of server/ includes only its own headers and those of the rooms
# it may use (the rule server/CMakeLists.txt builds by): a header is found by
# its name in the room's folder. Checks the rooms named, or every room.
#   check-rooms.sh SOURCE_DIR [ROOM...]
cd "$1/server" || exit 1
shift
all="common config monitor network knock listener"
allowed() {
  case $1 in
    common) echo "common" ;;
    config) echo "config common" ;;
    monitor) echo "monitor common config" ;;
    network) echo "network common" ;;
    knock) echo "knock common" ;;
    listener) echo "listener common config monitor knock" ;;
    *) return 1 ;;
  esac
}
# The room that holds a header included as "NAME" or "ROOM/NAME", if any.
roomOf() {
  for r in $all; do
    case $1 in
      "$r"/* | ../"$r"/*) echo "$r"; return ;;
    esac
    if [ -e "$r/$1" ]; then echo "$r"; return; fi
  done
}
found=$(
  for room in ${*:-$all}; do
    ok=$(allowed "$room") || { echo "unknown room: $room"; continue; }
    for file in "$room"/*.h "$room"/*.cpp; do
      [ -e "$file" ] || continue
      sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file" | while read -r inc; do
        owner=$(roomOf "$inc")
        [ -n "$owner" ] || continue
        case " $ok " in
          *" $owner "*) ;;
          *) echo "server/$file includes $inc of $owner/, which $room/ may not use" ;;
        esac
      done
    done
  done
)
if [ -n "$found" ]; then
  echo "$found"
  exit 1
fi
echo "rooms checked: ${*:-$all}"
