// The page's keyboard shortcuts as the settings list them.
import { QUESTION_KEY } from "../components/common";
import { FOCUS_EXIT_KEYS } from "../components/focusExit";

export interface Shortcut {
  keys: string;
  action: string;
}

export const SHORTCUTS: Shortcut[] = [
  { keys: "Ctrl+P", action: "Open a file by name" },
  { keys: "Ctrl+Shift+E", action: "Explorer" },
  { keys: "Ctrl+Shift+F", action: "Search in files" },
  { keys: "Ctrl+B", action: "Show or hide the side bar" },
  { keys: "Ctrl+` or Ctrl+J", action: "Show or hide the panels" },
  { keys: "Ctrl+Shift+L", action: "Show or hide the chat" },
  { keys: "Ctrl+,", action: "Settings" },
  { keys: "Ctrl+S", action: "Save the file in the editor" },
  { keys: "Ctrl+W", action: "Close the editor tab" },
  { keys: FOCUS_EXIT_KEYS, action: "Move focus out of the terminal or the code editor, to the next or the previous control (Tab stays theirs)" },
  { keys: QUESTION_KEY, action: "While an agent asks “Allow command?”: go to the question, and back to where you were (no other key reaches it)" },
  { keys: "Arrows, Home, End", action: "Move in the file tree" },
  { keys: "F2 / Delete", action: "Rename or delete the file selected in the tree" },
  { keys: "Enter / Shift+Enter", action: "Send the message / new line, in the chat" },
  { keys: "Escape", action: "Close the open dialog or menu" },
];
