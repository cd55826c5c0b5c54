/* Shared memory administration: the service-side keeper of named blocks.
 *
 * The service calls these exports on behalf of client processes. A block is a named set of
 * paging-file sections that the administration creates and holds, so that a block outlives the client
 * that made it:
 *
 *   control section  <name>_CTRL      8 bytes, a BlockControl: id and size of the current version
 *   version section  <name>_<id>      the version's bytes; id 1 for the first version, then +1 each
 *   staging section  QELADM_SHM_NAME_<n>, n = 0..99, with the prefix "Global\" on Windows 2000 and
 *                    later (GetOSVersion() above 0x3001): a client writes content there for
 *                    QELADM_ValidateSHM to publish
 *
 * Block names. A name may carry a namespace prefix; the block name proper is the part after the last
 * backslash (the whole name when there is none) and must be at most 99 bytes. The control section and
 * the first version section are created under the name as passed; later version sections, and the
 * administration's existence probes, use the block name proper. A service's local namespace is the
 * global one, so there both forms designate the same objects; in any other process "Global\x" and "x"
 * are different objects, and such a process should pass names without a prefix.
 *
 * The contract with clients: a client opens the control section and keeps it open while it uses the
 * block; it reads the current id and size there and opens the version section of that id (both with
 * the plain system calls, any access). The administration drops a block once no other process holds
 * its control section: it closes its own handle and opens the section again by name, which succeeds
 * only while someone else holds it. A client that publishes asks for a staging section
 * (QELADM_CreateSHM), writes its content and asks for validation within 2000 ms. The sections are
 * created with open security attributes (GetNULLSecurityAttr, qel_security.h): every process may open
 * them with full access. Nothing locks the shared bytes: a client may read a control section while the
 * administration writes it (the size is written before the id).
 *
 * Results: every export but QELADM_CheckList returns one of the QELADM_ codes below. On failure the
 * thread's last-error value says why:
 *   1  QELADM_EXISTS            ERROR_ALREADY_EXISTS when a new block's first version section
 *                               exists; ERROR_FILE_NOT_FOUND when validation found its block dropped
 *   2  QELADM_NO_RESOURCES      the system's value of the allocation, creation or mapping that
 *                               failed (ERROR_NOT_ENOUGH_MEMORY for the library's own memory)
 *   3  QELADM_INVALID_ARGUMENT  ERROR_INVALID_NAME for a name, ERROR_INVALID_PARAMETER otherwise
 *   4  QELADM_NOT_INITIALIZED   ERROR_NOT_READY
 *   5  QELADM_SLOT_EMPTY        ERROR_NOT_FOUND
 *   6  QELADM_TABLE_FULL        ERROR_NO_MORE_ITEMS
 * After a success (0) the last-error value is not specified. Codes 3 and 4 are decided before any
 * lock is taken and change nothing. A name is read without faulting: a NULL name, one on memory that
 * cannot be read, one longer than 32767 bytes and one whose block name proper is longer than 99 bytes
 * give 3. An out-place that cannot be written gives 3.
 *
 * Thread-safety: between QELADM_Initialize and QELADM_Finalize every other export may be called from
 * any thread at the same time. QELADM_Initialize and QELADM_Finalize replace the administration's
 * tables and locks: they must not run while any other export of this family runs. */
#ifndef QEL_SHMADMIN_H
#define QEL_SHMADMIN_H

#include "qel_base.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QELADM_OK 0
#define QELADM_EXISTS 1
#define QELADM_NO_RESOURCES 2
#define QELADM_INVALID_ARGUMENT 3
#define QELADM_NOT_INITIALIZED 4
#define QELADM_SLOT_EMPTY 5
#define QELADM_TABLE_FULL 6

/* Capacities: staging numbers are 0..QELADM_STAGING_SLOTS - 1. */
#define QELADM_STAGING_SLOTS 100u
#define QELADM_MAX_BLOCKS 2000u
/* Longest block name proper, in bytes, without the terminator. */
#define QELADM_MAX_BLOCK_NAME 99u
/* A staging slot, and a block no client holds, expire this many milliseconds after their creation or
 * last version (unsigned 32-bit tick difference, so the tick count's wrap does not matter). */
#define QELADM_EXPIRY_MS 2000u

/* Staging section names: QELADM_STAGING_NAME "_<n>", with "Global\" in front above OS code 0x3001. */
#define QELADM_STAGING_NAME "QELADM_SHM_NAME"

/* The content of a control section: 8 bytes, little-endian, fields at offsets 0 and 4. */
typedef struct BlockControl {
  uint32_t version_id; /* id of the current version section <name>_<id> */
  uint32_t size;       /* its size in bytes */
} BlockControl;

#if (defined(__cplusplus) && __cplusplus >= 201103L) || \
    (!defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L)
QEL_STATIC_ASSERT(sizeof(BlockControl) == 8, "BlockControl is two 32-bit words");
QEL_STATIC_ASSERT(offsetof(BlockControl, version_id) == 0, "BlockControl.version_id at 0");
QEL_STATIC_ASSERT(offsetof(BlockControl, size) == 4, "BlockControl.size at 4");
#endif

#ifdef __cplusplus
}
#endif

/* Creates the administration: 0, or 2 when its tables or locks cannot be allocated (then nothing is
 * left). Called again while the administration exists: 0, and nothing changes. */
QEL_API(int32_t) QELADM_Initialize(void);

/* Closes every handle and view the administration holds and frees its tables and locks: blocks and
 * staging sections that no other process holds disappear. Always 0; harmless when not initialised.
 * Control sections that clients still hold keep their id: a later administration continues from it. */
QEL_API(int32_t) QELADM_Finalize(void);

/* Creates (or takes over, when a section of that name still exists) the staging section of the lowest
 * free number and stores the number in *staging_number. 0; 2 when the section cannot be created
 * (size 0 included); 3 for a NULL or unwritable out-place; 4; 6 when all 100 numbers are taken. */
QEL_API(int32_t) QELADM_CreateSHM(uint32_t size, uint32_t *staging_number);

/* Closes staging section n and frees its number. 0; 3 for n above 99 (a negative number passed as
 * unsigned included); 4; 5 when n is not allocated (never created, validated, invalidated or
 * expired). */
QEL_API(int32_t) QELADM_InvalidateSHM(uint32_t staging_number);

/* Publishes the content of staging section n as a new version of the block: as QELADM_MallocSHM with
 * the staging section's size and the block name proper, then copies the staged bytes into that new
 * version (no other publication of any block comes in between) and frees n. 0; 1 as from
 * QELADM_MallocSHM; 2 (also when the new version cannot be mapped: the block then keeps the new,
 * zero-filled version); 3 for a bad name or n above 99; 4; 5 when n is not allocated; 6 and the
 * other results of QELADM_MallocSHM. On any failure n stays allocated until invalidated or
 * expired. */
QEL_API(int32_t) QELADM_ValidateSHM(uint32_t staging_number, const char *name);

/* Publishes a new zero-filled version of size bytes. For a new block: creates <name>_CTRL and the
 * version <name>_1 and records the block. For a block that exists, or whose control section some
 * client still holds from an earlier life of the administration: creates <block name proper>_<id+1>
 * from the id found in the control section, and makes it current (the administration closes its
 * handle of the previous version). 0; 1 when a new block's <name>_1 exists already (nothing is
 * recorded); 2 when a section cannot be created or mapped (size 0 included; an existing block then
 * keeps its current version, id and size); 3; 4; 6 when 2000 blocks are recorded. */
QEL_API(int32_t) QELADM_MallocSHM(uint32_t size, const char *name);

/* Drops the block named by name (looked up by its block name proper) when no other process holds its
 * control section any more, closing the administration's handles. A probe that cannot be made for
 * lack of memory keeps the block as it is (a later call probes it again). 0 whether or not the block
 * was found or dropped; 2 when the name cannot be copied for lack of memory; 3; 4. */
QEL_API(int32_t) QELADM_FreeSHM(const char *name);

/* Housekeeping, to be called periodically: every block whose creation or last version is more than
 * 2000 ms old is probed (again at every call while a client holds it) and dropped as by
 * QELADM_FreeSHM when no other process holds it; every staging slot created more than 2000 ms ago is
 * freed. Does nothing when the administration is not initialised. */
QEL_API(void) QELADM_CheckList(void);

#endif /* QEL_SHMADMIN_H */
