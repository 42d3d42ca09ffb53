#pragma once
#include <string>

namespace tovra::cli {

// `tovra-cli --frpc PATH`: makes PATH the frpc program every start runs, after asking it for its
// release (a program that is too old or no frpc is refused and nothing is saved); an empty PATH
// goes back to the frpc TOVRA ships or finds. Says what it did on standard error; returns the
// exit code.
int choose_frpc_program(const std::string& path);

}  // namespace tovra::cli
