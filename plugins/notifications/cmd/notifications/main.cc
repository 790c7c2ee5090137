// Service entry placeholder.
int main() { return 0; }
