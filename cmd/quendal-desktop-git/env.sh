# Read by an interactive POSIX shell after its profile (ENV): a login
# shell's profile sets PATH anew, so the folder of the git guard goes first
# again, then the user's own start-up file runs.
case "$PATH:" in
"$QUENDAL_GIT_GUARD_PATH:"*) ;;
*) PATH="$QUENDAL_GIT_GUARD_PATH:$PATH"; export PATH ;;
esac
if [ -n "${QUENDAL_USER_ENV-}" ]; then
  ENV="$QUENDAL_USER_ENV"
  . "$QUENDAL_USER_ENV"
else
  unset ENV
fi
