# Read by an interactive POSIX shell (ENV) of a folder not trusted: the
# user's own start-up file first, then the folder of the git guard first on
# PATH again, whatever a profile or that file did to PATH.
if [ -n "${QUENDAL_USER_ENV-}" ]; then
  ENV="$QUENDAL_USER_ENV"
  . "$QUENDAL_USER_ENV"
else
  unset ENV
fi
case "$PATH:" in
"$QUENDAL_GIT_GUARD_PATH:"*) ;;
*) PATH="$QUENDAL_GIT_GUARD_PATH:$PATH"; export PATH ;;
esac
