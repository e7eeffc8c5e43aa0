// The smallest library the signature checks and the verified load are tried on.
extern "C" __declspec(dllexport) int SkvProbeBuild() {
    return 1717;
}
