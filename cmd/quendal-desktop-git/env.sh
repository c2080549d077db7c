# Read by an interactive POSIX shell (ENV) of a folder not trusted: the
# terminal's own shell first reads the login files as a login shell does
# (/etc/profile, ~/.profile); then the user's own start-up file, then the
# folder of the git guard first on PATH again and the exec guard loaded
# again, whatever a profile or that file did.
if [ -n "${QUENDAL_GIT_GUARD_LOGIN-}" ]; then
  unset QUENDAL_GIT_GUARD_LOGIN
  if [ -f /etc/profile ]; then
    . /etc/profile
  fi
  if [ -f "$HOME/.profile" ]; then
    . "$HOME/.profile"
  fi
fi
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
if [ -n "${QUENDAL_GIT_REAL-}" ]; then
  case " ${LD_PRELOAD-} " in
  *" $QUENDAL_GIT_GUARD_PATH/libquendal-desktop-git-exec.so "*) ;;
  *) LD_PRELOAD="${LD_PRELOAD:+$LD_PRELOAD }$QUENDAL_GIT_GUARD_PATH/libquendal-desktop-git-exec.so"; export LD_PRELOAD ;;
  esac
fi
