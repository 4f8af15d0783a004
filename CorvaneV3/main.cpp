/*
 * Hands the command line to Principal and returns its result.
 */
#include "Configuracao.h"

int main(int argc, char** argv)
{
    return Principal(argc, argv);
}
