// A stand-in for cuBLAS: a shared library of its name and nothing else, so the CUDA check can load
// "its" cuBLAS on a machine without CUDA. Named .cc so the test program's glob of *.cpp leaves it out.
extern "C" int tindrel_cublas_stand_in() { return 12; }
