// Entry point of the launcher server process.
int main() { return 0; }
