// Interim entry point; replaced by the real start-up and input loop.
int main() { return 0; }
