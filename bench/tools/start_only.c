/* A program that only starts and ends: what a process with these shared
   objects loaded pays before it does anything (see CMakeLists.txt). */
int main(void) { return 0; }
