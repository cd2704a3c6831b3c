/*
 * The toolkit's small list: one node type serves as the header and as a node. Used inside the
 * toolkit for the CRL protocol list, URL lists and revocation data. Header and nodes come from the
 * C run-time heap.
 *
 *   field   in the header                   in a node
 *   next    first node in insertion order   the node inserted after this one
 *   prev    the newest node                 the node inserted before this one
 *   count   number of nodes                 (unused)
 *   data    (unused)                        the data pointer
 */
#ifndef SSF_LIST_H
#define SSF_LIST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ssf_list_node {
    struct ssf_list_node *next;
    struct ssf_list_node *prev;
    size_t count;
    void *data;
} ssf_list_node;

/* list_create returns an empty header (all fields zero), NULL when allocation fails. */
ssf_list_node *list_create(void);

/* list_node_create returns a node holding data with both links NULL, NULL when allocation fails. */
ssf_list_node *list_node_create(void *data);

/*
 * list_push links node as the newest node of list and counts it. Returns 1, or 0 when either
 * argument is NULL.
 */
int list_push(ssf_list_node *list, ssf_list_node *node);

/* list_next returns the following node (from the header: the first node), NULL for NULL. */
ssf_list_node *list_next(const ssf_list_node *item);

/* list_is_empty returns 1 when list is NULL or holds no node, else 0. */
int list_is_empty(const ssf_list_node *list);

/*
 * list_free walks from the newest node to the oldest, calls free_fn on each node's data when
 * free_fn is not NULL, frees the nodes and the header. Returns 1, or 0 for a NULL list.
 */
int list_free(ssf_list_node *list, void (*free_fn)(void *));

#ifdef __cplusplus
}
#endif

#endif /* SSF_LIST_H */
