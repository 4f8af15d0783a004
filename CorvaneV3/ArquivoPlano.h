// A cycle's MP4 is written in whole fragments, so that a write that fails or
// a process that dies leaves a file that plays up to where it stopped; once
// the cycle ends well, the file is turned into the plain MP4 the recorder has
// always left (one index at the end, with the frame count and the duration),
// by copying its packets, and put in place under the same name in one rename.
#pragma once

#include <string>

// Whether files of this extension are MP4-like (one index at the end when
// written plain, none while being written): the cycle writes those in
// fragments and turns them plain at its end.
bool PlanoAoTerminar(const std::string& extensao);

// Rewrites the fragmented file as a plain one of the same container, by
// copying its packets, and replaces it atomically: the name holds the
// fragmented file until the plain one is whole on the disk. Throws
// std::runtime_error (or std::system_error) when it cannot; the fragmented
// file then stays as it was, and nothing else is left behind.
void TornarPlano(const std::string& arquivo);
