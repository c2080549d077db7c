# See .zshenv: the user's own .zshrc, then the git guard first on PATH.
ZDOTDIR=$QUENDAL_USER_ZDOTDIR
if [ -f "$ZDOTDIR/.zshrc" ]; then
  . "$ZDOTDIR/.zshrc"
fi
case "$PATH:" in
"$QUENDAL_GIT_GUARD_PATH:"*) ;;
*) PATH="$QUENDAL_GIT_GUARD_PATH:$PATH"; export PATH ;;
esac
