// Keeps the network library valid while it has no area of its own.
