/*
 * The toolkit's small list (see ssf_list.h).
 */
#include "ssf_list.h"

#include <cstdlib>

extern "C" ssf_list_node *list_create(void)
{
    return static_cast<ssf_list_node *>(std::calloc(1, sizeof(ssf_list_node)));
}

extern "C" ssf_list_node *list_node_create(void *data)
{
    auto *node = static_cast<ssf_list_node *>(std::calloc(1, sizeof(ssf_list_node)));
    if (node != nullptr) {
        node->data = data;
    }
    return node;
}

extern "C" int list_push(ssf_list_node *list, ssf_list_node *node)
{
    if (list == nullptr || node == nullptr) {
        return 0;
    }
    // Appends after the newest node: pushing A onto an empty header sets next and prev to A and
    // count to 1, then pushing B links A->next to B and B->prev to A and makes B the newest, while
    // next still points to A.
    node->next = nullptr;
    node->prev = list->prev;
    if (list->prev != nullptr) {
        list->prev->next = node;
    } else {
        list->next = node;
    }
    list->prev = node;
    list->count++;
    return 1;
}

extern "C" ssf_list_node *list_next(const ssf_list_node *item)
{
    return item != nullptr ? item->next : nullptr;
}

extern "C" int list_is_empty(const ssf_list_node *list)
{
    return list == nullptr || list->count == 0 ? 1 : 0;
}

extern "C" int list_free(ssf_list_node *list, void (*free_fn)(void *))
{
    if (list == nullptr) {
        return 0;
    }
    // Walks backwards through prev from the newest node, saving each older link before the node is
    // freed, so freed memory is never read.
    ssf_list_node *node = list->prev;
    while (node != nullptr) {
        ssf_list_node *const older = node->prev;
        if (free_fn != nullptr) {
            free_fn(node->data);
        }
        std::free(node);
        node = older;
    }
    // The header's fields are zeroed before it is freed.
    list->next = nullptr;
    list->prev = nullptr;
    list->count = 0;
    std::free(list);
    return 1;
}
