// What a pull did, as a sentence, and what the user can do next with what
// the page and git offer; git's own output stays beside it.

export interface PullReply {
  exitCode: number;
  output: string;
  mergeInProgress?: boolean;
}

export interface PullNote {
  ok: boolean;
  summary: string;
  // What the user can do about it, when there is something to say.
  advice?: string;
  // Both sides have commits of their own: the note offers a terminal.
  diverged?: boolean;
}

// git's words (2.27 and later) for a pull that would have to merge or
// rebase and was not told which.
const DIVERGED = /divergent branches|reconcile divergent/i;

export function pullNote(r: PullReply): PullNote {
  if (r.exitCode === 0) return { ok: true, summary: "Pull finished." };
  if (r.mergeInProgress)
    return {
      ok: false,
      summary: "The pull stopped in the middle of a merge: some files have conflicts.",
      advice: "Open each conflicted file below to resolve it and stage it, then Complete merge — or Abort merge to go back to where you were.",
    };
  if (DIVERGED.test(r.output))
    return {
      ok: false,
      diverged: true,
      summary: "Nothing was pulled: your branch and the remote branch each have commits the other lacks, and git will not combine them until it is told how.",
      advice:
        "In a terminal, run “git pull --no-rebase” to merge the remote commits into yours (conflicts then show here to resolve), or “git pull --rebase” to put your commits on top of the remote ones. “git config pull.rebase false” makes Pull latest merge from then on.",
    };
  const how = r.exitCode < 0 ? "git did not finish" : `git ended with exit code ${r.exitCode}`;
  return { ok: false, summary: `The pull failed (${how}); git's output says why.` };
}
