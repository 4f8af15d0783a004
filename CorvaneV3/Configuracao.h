// The command line and the program's entry.
#pragma once

class CorvaneV3;

// Reads an integer the way atoi does (leading blanks, optional sign, digits up
// to the first other character, 0 when there are none), saturated to the
// 32-bit range instead of overflowing.
int LerInteiro(const char* texto);

// Fills the record's settings from a command line of at least six arguments.
void LerArgumentos(CorvaneV3& gravador, int argc, char** argv);

// Program entry: parses argv, runs the recording and reports errors. Always 0.
int Principal(int argc, char** argv);
