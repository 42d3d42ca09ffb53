// Stands in for an update installer that fails, as an NSIS installer does when it cannot write
// its files: it changes nothing and ends with exit code 2.
int main() { return 2; }
