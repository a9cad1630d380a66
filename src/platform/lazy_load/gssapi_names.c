/* The one data symbol that the static libcurl reads from a library loaded on
 * first use: the GSS-API name type of host-based services (RFC 2743, 4.1),
 * which libcurl hands to the Kerberos library for Negotiate and SASL logins.
 * A stub forwards only function calls, so the program carries the constant
 * itself. The library compares name types by value, so its own copy and this
 * one are interchangeable. */

struct juvo_gss_oid {
  unsigned int length;
  void* elements;
};

static struct juvo_gss_oid host_based_service = {10, "\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04"};

struct juvo_gss_oid* GSS_C_NT_HOSTBASED_SERVICE = &host_based_service;
