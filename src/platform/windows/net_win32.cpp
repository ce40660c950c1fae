// Filled in by the owl post work.
