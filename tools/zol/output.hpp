#pragma once
// How messages and agents are shown: blocks for people, JSON lines for scripts.
