// Filled in by the owl post and sync prompt work.
