// The prompt a coach reply hands to the agent: the text after the marker,
// or the whole reply when there is none.
export function extractAgentPrompt(text: string): string {
  const i = text.toLowerCase().indexOf("**agent prompt:**");
  if (i < 0) return text.trim();
  const rest = text.slice(i + "**agent prompt:**".length).trim();
  return rest || text.trim();
}
