// The least program that reads and writes through the standard streams: what
// the stream library costs to start, for the benchmark to set the program
// against.
#include <iostream>

int main()
{
    int n = 0;
    std::cin >> n;
    std::cout << n;
}
