// palindromes: read a divisor from standard input and list, in ascending
// order, every four-digit palindrome abba with a != b that it divides.

#include <cstdio>
#include <iostream>

int main()
{
    // A read that meets the end of input stores nothing and text that is not
    // a number stores 0, so starting at 0 makes 0 stand for every way of
    // giving no divisor.  A number out of range stores the nearest limit,
    // which divides nothing and is no error.
    int n = 0;
    int a = 0;
    int b = 0;
    int k = 0;

    std::cin >> n;
    // std::cin reads through C's stdin, and a failed read looks to the stream
    // like the end of input; only the C stream's error flag tells them apart.
    // Whatever digits came before the failure are not the whole divisor.
    if (std::ferror(stdin) != 0) {
        std::perror("palindromes: read error");
        return 1;
    }
    if (n == 0) {
        std::cerr << "palindromes: expected a non-zero integer divisor on standard input\n";
        return 1;
    }

    for (a = 1; a <= 9; ++a) {
        for (b = 0; b <= 9; ++b) {
            k = a * 1000 + b * 100 + b * 10 + a;
            // Equal digits are skipped before dividing: aaaa is never listed,
            // even where n divides it.
            if (a == b) {
                continue;
            }
            if (k % n == 0) {
                std::cout << k << ' ';
            }
        }
    }

    // The output is buffered, so a full or closed device shows only here.
    if (!std::cout.flush()) {
        std::perror("palindromes: write error");
        return 1;
    }
    return 0;
}
