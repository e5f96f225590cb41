/* The sample module that scripts/sample.sh packs: a small console program
   with a few procedures, so its MAP file has units, procedures and line
   numbers worth looking up. */
#include <stdio.h>
#include <string.h>

static unsigned RotateLeft(unsigned value, unsigned count)
{
    count &= 31;
    if (count == 0)
        return value;
    return (value << count) | (value >> (32 - count));
}

unsigned Checksum(const char *text)
{
    unsigned sum = 0x9D;
    size_t i;
    for (i = 0; i < strlen(text); ++i) {
        sum = RotateLeft(sum, 5);
        sum ^= (unsigned char)text[i];
    }
    return sum;
}

int CountWords(const char *text)
{
    int words = 0;
    int inWord = 0;
    for (; *text; ++text) {
        if (*text == ' ' || *text == '\t') {
            inWord = 0;
        } else if (!inWord) {
            inWord = 1;
            ++words;
        }
    }
    return words;
}

void Report(const char *text)
{
    printf("\"%s\": %d words, checksum %08X\n", text, CountWords(text), Checksum(text));
}

int main(int argc, char **argv)
{
    int i;
    if (argc < 2) {
        Report("hello from the VORNAPack sample");
        return 0;
    }
    for (i = 1; i < argc; ++i)
        Report(argv[i]);
    return 0;
}
