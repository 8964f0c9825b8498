// A program that does nothing, linked as voran is: what starting a process
// costs, for mount_bench.
int main() { return 0; }
