// The one variable of the Kerberos GSS-API library that Qt Network reads when it is loaded: the
// name type of host-based service names (OID 1.2.840.113554.1.2.1.4), defined here with the
// library's value so that its stand-in (cmake/lazy_library.cmake) need not load the library. Once
// loaded, the library binds to this copy too; it compares name types by their bytes.

typedef struct {
  unsigned int length;
  void* elements;
} QuarnGssOid;

static QuarnGssOid host_based_service = {10, (void*)"\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04"};

QuarnGssOid* GSS_C_NT_HOSTBASED_SERVICE = &host_based_service;
