#include "cache/data_provider.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace tarnwick::cache {

CDataProvider* CDataProvider::Create(BlockCache* cache, const DiskDescriptor* descriptor) {
  const uint8_t length = descriptor->length;
  const size_t room = std::max<size_t>(length, sizeof(DiskDescriptor));
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[room]);
  if (!copy) return nullptr;
  std::memset(copy.get(), 0, room);
  // Nothing at or past the host's own length is read.
  std::memcpy(copy.get(), descriptor, length);
  return new (std::nothrow) CDataProvider(cache, std::move(copy));
}

CDataProvider::CDataProvider(BlockCache* cache, std::unique_ptr<uint8_t[]> descriptor)
    : descriptor_(std::move(descriptor)), cache_(cache) {}

int32_t CDataProvider::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

int32_t CDataProvider::Release() {
  const int32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  // Every block holds a reference on its owner, so the index is empty here.
  if (left == 0) delete this;
  return left;
}

void CDataProvider::Close(uint32_t flag) {
  if (flag != 0 && cache_->registry()->RemoveProvider(this)) CloseIndex();
  Release();
}

int32_t CDataProvider::CloseIndex() {
  const int32_t users = users_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (users != 0) return users;
  std::vector<CacheBlock*> taken;
  index_.TakeAll(&taken);
  // Before the unlinking: a batch that finishes now lists none of them.
  for (CacheBlock* block : taken) block->indexed.store(false);
  cache_->lru().UnlinkBlocks(taken.data(), taken.size());
  for (CacheBlock* block : taken) DropBlockRef(block);
  return users;
}

bool CDataProvider::RemoveFromIndex(CacheBlock* block) {
  const bool removed = index_.Remove(block);
  if (removed) DropBlockRef(block);
  return removed;
}

size_t CDataProvider::RemoveFromIndex(CacheBlock* const* blocks, size_t count) {
  std::vector<CacheBlock*> removed;
  removed.reserve(count);
  index_.Remove(blocks, count, &removed);
  for (CacheBlock* block : removed) DropBlockRef(block);
  return removed.size();
}

CacheBlock* CDataProvider::FindBlock(int64_t offset) {
  return index_.Find(offset, true);
}

size_t CDataProvider::index_size() { return index_.size(); }

Status CDataProvider::StoreBlock(int64_t offset, const void* source, uint32_t length) {
  // A block holds at most one block buffer of bytes.
  if (length > kBlockSize) return kStatusInvalidParameter;
  CacheBlock* created = cache_->CreateBlock(this, offset, kOriginStored);
  if (created == nullptr) return kStatusInsufficientResources;

  CacheBlock* existing = nullptr;
  {
    BlockIndex::WriteLock lock(index_);
    CacheBlock* entry = lock.Insert(offset, created);
    if (entry == created) {
      created->indexed.store(true);
    } else {
      existing = entry;
      AddBlockRef(existing);
    }
  }

  if (existing != nullptr) {
    cache_->ReleaseBlock(created);  // never shared
    Status result = kStatusBlockNotPending;
    if (existing->state.load(std::memory_order_acquire) == kBlockPending) {
      uint8_t* buffer = cache_->AllocBlockBuffer();
      if (buffer == nullptr) {
        // The block is someone else's fetch: it stays pending for it.
        result = kStatusInsufficientResources;
      } else {
        std::memcpy(buffer, source, length);
        cache_->FillBlock(existing, buffer, length);
        result = kStatusSuccess;
      }
    }
    DropBlockRef(existing);
    return result;
  }

  uint8_t* buffer = cache_->AllocBlockBuffer();
  if (buffer == nullptr) {
    // Readers that found the block stop waiting; the cache forgets it.
    cache_->FailBlock(created, kStatusInsufficientResources);
    RemoveFromIndex(created);
    DropBlockRef(created);
    return kStatusInsufficientResources;
  }
  std::memcpy(buffer, source, length);
  cache_->FillBlock(created, buffer, length);
  // The creator's reference passes to the list, so the capacity bounds
  // pushed blocks too.
  cache_->lru().LinkNewest(&created, 1);
  return kStatusSuccess;
}

}  // namespace tarnwick::cache
