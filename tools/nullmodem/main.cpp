// Placeholder until the virtual null-modem lands.
#include <cstdio>
int main() {
    std::fprintf(stderr, "orva-nullmodem: not built yet\n");
    return 2;
}
