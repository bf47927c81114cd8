// A DLL where the medium expects a program.
extern "C" __declspec(dllexport) int fixture_value()
{
    return 1;
}
