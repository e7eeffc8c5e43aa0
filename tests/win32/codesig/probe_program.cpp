// The smallest program the signature checks are tried on: it only says which build it is.
int main() {
    return 17;
}
