const char* QOVA_Get_Version_String() {
    return "4.3.7.0-0-g3a1ca44-R0_openssl";
}
