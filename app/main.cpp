// The desktop program Velumark (app/ui/velumark_main.h).
#include "velumark_main.h"

int main(int argc, char **argv)
{
    return VelumarkMain(argc, argv);
}
