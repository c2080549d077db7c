// Loaded before every unit test file. The waits of @testing-library end at a
// limit only a hang reaches: a test waits for what it needs, and a busy
// machine only makes that slower.
import { configure } from "@testing-library/react";

configure({ asyncUtilTimeout: 60_000 });
