// Match the decoding kernels' float32 exp to the one NumPy runs here.
#pragma once

namespace velkaron {

// Probe np.exp on a float32 grid over the range softmax uses and pick the
// kernels' exp that gives the same bits (NumPy's vectorised loop, or libm's
// expf where NumPy falls back to it). Call once from a module's initialiser.
void match_numpy_exp();

}  // namespace velkaron
