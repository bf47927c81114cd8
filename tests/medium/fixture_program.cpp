// Stands in for a setup program that the medium check reads but never runs:
// the fixtures differ only in how they are linked and what resources they carry.
int main()
{
    return 0;
}
