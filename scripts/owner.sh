# Sourced by the scripts (from the top of the checkout). Only the package installation may need
# root: when a script was started as root in a checkout that belongs to a user (sudo bash
# scripts/...), everything else runs as that user, so build trees and node_modules never
# belong to root.

checkout_owner() { stat -c %U .; }

# True when this process is root in a checkout owned by someone else.
running_as_root_for_a_user() {
  [ "$(id -u)" -eq 0 ] && [ "$(checkout_owner)" != root ]
}

# Runs a command as the checkout's owner.
as_owner() {
  if running_as_root_for_a_user; then
    runuser -u "$(checkout_owner)" -- "$@"
  else
    "$@"
  fi
}

# Starts the calling script again as the checkout's owner when it runs as root for a user.
continue_as_owner() {
  local script=$1
  shift
  if running_as_root_for_a_user; then
    exec runuser -u "$(checkout_owner)" -- bash "$script" "$@"
  fi
}
