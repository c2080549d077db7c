# See .zshenv: the login files as a login zsh reads them around the user's
# own .zshrc (zprofile before it, zlogin after it), then the git guard
# first on PATH and the exec guard loaded again.
ZDOTDIR=$QUENDAL_USER_ZDOTDIR
if [ -f /etc/zsh/zprofile ]; then
  . /etc/zsh/zprofile
fi
if [ -f "$ZDOTDIR/.zprofile" ]; then
  . "$ZDOTDIR/.zprofile"
fi
if [ -f "$ZDOTDIR/.zshrc" ]; then
  . "$ZDOTDIR/.zshrc"
fi
if [ -f /etc/zsh/zlogin ]; then
  . /etc/zsh/zlogin
fi
if [ -f "$ZDOTDIR/.zlogin" ]; then
  . "$ZDOTDIR/.zlogin"
fi
case "$PATH:" in
"$QUENDAL_GIT_GUARD_PATH:"*) ;;
*) PATH="$QUENDAL_GIT_GUARD_PATH:$PATH"; export PATH ;;
esac
if [ -n "${QUENDAL_GIT_REAL-}" ]; then
  case " ${LD_PRELOAD-} " in
  *" $QUENDAL_GIT_GUARD_PATH/libquendal-desktop-git-exec.so "*) ;;
  *) LD_PRELOAD="${LD_PRELOAD:+$LD_PRELOAD }$QUENDAL_GIT_GUARD_PATH/libquendal-desktop-git-exec.so"; export LD_PRELOAD ;;
  esac
fi
