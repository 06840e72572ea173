#pragma once

#include <string>

// A YAML document of anchors `levels` deep, each a list of ten aliases of the one below: 10^levels scalars
// once unfolded. The anchors are root keys a0 .. a<levels-1>; a test adds the proxies that alias them.
inline std::string aliasBomb(int levels)
{
    std::string out = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < levels; ++i) {
        out += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
        for (int k = 0; k < 10; ++k)
            out += (k ? ", *a" : "*a") + std::to_string(i - 1);
        out += "]\n";
    }
    return out;
}
