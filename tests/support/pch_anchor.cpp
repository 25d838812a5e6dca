// The program that owns the test programs' one precompiled header; never run.
int main() { return 0; }
