#pragma once

#include <string>
#include <vector>

// Checks what a run over before left behind, independently of the walker:
// the file keeps its size, and every byte that differs was 0, is now 1 and
// stands at data offset 9 of an "INFO" chunk header whose length is 10 or
// more; message, when the run failed, is one of the tool's fixed texts.
// When the run succeeded and a reading of its own finds no chunks that overlap,
// also every zero flags byte that the reading reaches is now 1. Returns an
// empty string when all holds, otherwise what broke.
std::string check_repair(const std::vector<unsigned char>& before, const std::vector<unsigned char>& after,
                         const char* message);
