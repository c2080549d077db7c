// A whole-file write gives the path a new file and renames it over the old
// one, so a file with other names (hard links) is split from them: they
// keep the text it had. Every writer the page drives says so. `others`:
// how many other names it had, when known.
export function splitLinksSaid(path: string, others?: number): string {
  const one = others === 1;
  const had = one ? "another name" : others ? `${others} other names` : "other names";
  return `${path} had ${had} (a hard link): the write gave ${path} a file of its own, and the other ${one ? "name keeps" : "names keep"} the text it had.`;
}
