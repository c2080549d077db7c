# The terminal's zsh of a folder not trusted reads its start-up files from
# here (ZDOTDIR): each reads the user's own, and .zshrc, read last, puts the
# folder of the git guard first on PATH again.
QUENDAL_GIT_GUARD_ZDOTDIR=$ZDOTDIR
ZDOTDIR=${QUENDAL_USER_ZDOTDIR:-$HOME}
if [ -f "$ZDOTDIR/.zshenv" ]; then
  . "$ZDOTDIR/.zshenv"
fi
QUENDAL_USER_ZDOTDIR=$ZDOTDIR
ZDOTDIR=$QUENDAL_GIT_GUARD_ZDOTDIR
