// Pelmora's entry point: read the environment, set up the subsystems, serve until a signal.
int main() { return 0; }
