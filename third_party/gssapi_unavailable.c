/* The GSSAPI functions libssh's archive refers to, answering as a GSSAPI
 * library with no mechanism would: the set of mechanisms is empty and
 * everything that would need one fails. The product logs in with
 * certificates only, yet with the real library every start of the
 * executable (each `attach`, `ls`, ...) loaded Kerberos and the six shared
 * objects it needs. A client that offers gssapi-with-mic to the SSH server
 * anyway finds none of its mechanisms supported and is refused, as it was
 * when no Kerberos was configured.
 *
 * The declarations follow the C bindings of RFC 2744; the headers that
 * carry them are not installed with the runtime library. */
#include <stddef.h>
#include <stdint.h>

typedef uint32_t OM_uint32;
typedef struct {
  OM_uint32 length;
  void* elements;
} gss_OID_desc, *gss_OID;
typedef struct {
  size_t count;
  gss_OID elements;
} gss_OID_set_desc, *gss_OID_set;
typedef struct {
  size_t length;
  void* value;
} gss_buffer_desc, *gss_buffer_t;
typedef void* gss_name_t;
typedef void* gss_cred_id_t;
typedef void* gss_ctx_id_t;
typedef void* gss_channel_bindings_t;
typedef int gss_cred_usage_t;
typedef OM_uint32 gss_qop_t;

enum { kComplete = 0, kFailure = 13u << 16 };

static OM_uint32 failed(OM_uint32* minor) {
  if (minor) *minor = 0;
  return kFailure;
}
static void empty(gss_buffer_t b) {
  if (b) {
    b->length = 0;
    b->value = NULL;
  }
}

/* 1.2.840.113554.1.2.1.1 and 1.2.840.113554.1.2.1.4. */
static gss_OID_desc user_name = {10, "\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x01"};
static gss_OID_desc hostbased_service = {10, "\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04"};
gss_OID GSS_C_NT_USER_NAME = &user_name;
gss_OID GSS_C_NT_HOSTBASED_SERVICE = &hostbased_service;

/* Every set handed out is this one, which nothing is ever added to. */
static gss_OID_set_desc no_mechanisms = {0, NULL};

static OM_uint32 complete(OM_uint32* minor) {
  if (minor) *minor = 0;
  return kComplete;
}

OM_uint32 gss_indicate_mechs(OM_uint32* minor, gss_OID_set* mechs) {
  if (!mechs) return failed(minor);
  *mechs = &no_mechanisms;
  return complete(minor);
}
OM_uint32 gss_create_empty_oid_set(OM_uint32* minor, gss_OID_set* set) {
  if (!set) return failed(minor);
  *set = &no_mechanisms;
  return complete(minor);
}
OM_uint32 gss_add_oid_set_member(OM_uint32* minor, gss_OID member, gss_OID_set* set) {
  (void)member;
  (void)set;
  return failed(minor);
}
OM_uint32 gss_test_oid_set_member(OM_uint32* minor, gss_OID member, gss_OID_set set, int* present) {
  (void)member;
  (void)set;
  if (!present) return failed(minor);
  *present = 0;
  return complete(minor);
}
OM_uint32 gss_import_name(OM_uint32* minor, gss_buffer_t input, gss_OID type, gss_name_t* name) {
  (void)input;
  (void)type;
  if (name) *name = NULL;
  return failed(minor);
}
OM_uint32 gss_display_name(OM_uint32* minor, gss_name_t name, gss_buffer_t output, gss_OID* type) {
  (void)name;
  empty(output);
  if (type) *type = NULL;
  return failed(minor);
}
OM_uint32 gss_display_status(OM_uint32* minor, OM_uint32 status, int status_type, gss_OID mech,
                             OM_uint32* context, gss_buffer_t text) {
  (void)status;
  (void)status_type;
  (void)mech;
  if (context) *context = 0;
  empty(text);
  return failed(minor);
}
OM_uint32 gss_acquire_cred(OM_uint32* minor, gss_name_t name, OM_uint32 time_req, gss_OID_set mechs,
                           gss_cred_usage_t usage, gss_cred_id_t* cred, gss_OID_set* actual, OM_uint32* time_rec) {
  (void)name;
  (void)time_req;
  (void)mechs;
  (void)usage;
  if (cred) *cred = NULL;
  if (actual) *actual = NULL;
  if (time_rec) *time_rec = 0;
  return failed(minor);
}
OM_uint32 gss_inquire_cred(OM_uint32* minor, gss_cred_id_t cred, gss_name_t* name, OM_uint32* lifetime,
                           gss_cred_usage_t* usage, gss_OID_set* mechs) {
  (void)cred;
  if (name) *name = NULL;
  if (lifetime) *lifetime = 0;
  if (usage) *usage = 0;
  if (mechs) *mechs = NULL;
  return failed(minor);
}
OM_uint32 gss_inquire_cred_by_mech(OM_uint32* minor, gss_cred_id_t cred, gss_OID mech, gss_name_t* name,
                                   OM_uint32* init_lifetime, OM_uint32* accept_lifetime, gss_cred_usage_t* usage) {
  (void)cred;
  (void)mech;
  if (name) *name = NULL;
  if (init_lifetime) *init_lifetime = 0;
  if (accept_lifetime) *accept_lifetime = 0;
  if (usage) *usage = 0;
  return failed(minor);
}
OM_uint32 gss_init_sec_context(OM_uint32* minor, gss_cred_id_t cred, gss_ctx_id_t* context, gss_name_t target,
                               gss_OID mech, OM_uint32 flags, OM_uint32 time_req, gss_channel_bindings_t bindings,
                               gss_buffer_t input, gss_OID* actual_mech, gss_buffer_t output, OM_uint32* ret_flags,
                               OM_uint32* time_rec) {
  (void)cred;
  (void)context;
  (void)target;
  (void)mech;
  (void)flags;
  (void)time_req;
  (void)bindings;
  (void)input;
  if (actual_mech) *actual_mech = NULL;
  empty(output);
  if (ret_flags) *ret_flags = 0;
  if (time_rec) *time_rec = 0;
  return failed(minor);
}
OM_uint32 gss_accept_sec_context(OM_uint32* minor, gss_ctx_id_t* context, gss_cred_id_t cred, gss_buffer_t input,
                                 gss_channel_bindings_t bindings, gss_name_t* source, gss_OID* mech,
                                 gss_buffer_t output, OM_uint32* ret_flags, OM_uint32* time_rec,
                                 gss_cred_id_t* delegated) {
  (void)context;
  (void)cred;
  (void)input;
  (void)bindings;
  if (source) *source = NULL;
  if (mech) *mech = NULL;
  empty(output);
  if (ret_flags) *ret_flags = 0;
  if (time_rec) *time_rec = 0;
  if (delegated) *delegated = NULL;
  return failed(minor);
}
OM_uint32 gss_get_mic(OM_uint32* minor, gss_ctx_id_t context, gss_qop_t qop, gss_buffer_t message,
                      gss_buffer_t token) {
  (void)context;
  (void)qop;
  (void)message;
  empty(token);
  return failed(minor);
}
OM_uint32 gss_verify_mic(OM_uint32* minor, gss_ctx_id_t context, gss_buffer_t message, gss_buffer_t token,
                         gss_qop_t* qop) {
  (void)context;
  (void)message;
  (void)token;
  if (qop) *qop = 0;
  return failed(minor);
}

/* Nothing above hands out anything that needs freeing. */
OM_uint32 gss_release_buffer(OM_uint32* minor, gss_buffer_t buffer) {
  empty(buffer);
  return complete(minor);
}
OM_uint32 gss_release_name(OM_uint32* minor, gss_name_t* name) {
  if (name) *name = NULL;
  return complete(minor);
}
OM_uint32 gss_release_cred(OM_uint32* minor, gss_cred_id_t* cred) {
  if (cred) *cred = NULL;
  return complete(minor);
}
OM_uint32 gss_release_oid_set(OM_uint32* minor, gss_OID_set* set) {
  if (set) *set = NULL;
  return complete(minor);
}
