#include "cache/data_provider.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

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
  BlockIndex taken;
  {
    platform::ExclusiveLock lock(index_lock_);
    taken.swap(index_);
  }
  // Before the unlinking: a batch that finishes now lists none of them.
  for (const auto& [offset, block] : taken) block->indexed.store(false);
  cache_->lru().UnlinkBlocks(taken);
  for (const auto& [offset, block] : taken) DropBlockRef(block);
  return users;
}

bool CDataProvider::RemoveFromIndex(CacheBlock* block) {
  bool removed = false;
  {
    platform::ExclusiveLock lock(index_lock_);
    auto it = index_.find(block->offset);
    if (it != index_.end() && it->second == block) {
      index_.erase(it);
      block->indexed.store(false);
      removed = true;
    }
  }
  if (removed) DropBlockRef(block);
  return removed;
}

CacheBlock* CDataProvider::FindBlock(int64_t offset) {
  // A look-up only: the reference is atomic, and entries leave under the
  // exclusive lock.
  platform::SharedLock lock(index_lock_);
  auto it = index_.find(offset);
  if (it == index_.end()) return nullptr;
  AddBlockRef(it->second);
  return it->second;
}

size_t CDataProvider::index_size() {
  platform::SharedLock lock(index_lock_);
  return index_.size();
}

Status CDataProvider::StoreBlock(int64_t offset, const void* source, uint32_t length) {
  // A block holds at most one block buffer of bytes.
  if (length > kBlockSize) return kStatusInvalidParameter;
  CacheBlock* created = cache_->CreateBlock(this, offset, kOriginStored);
  if (created == nullptr) return kStatusInsufficientResources;

  CacheBlock* existing = nullptr;
  {
    platform::ExclusiveLock lock(index_lock_);
    auto [it, inserted] = index_.emplace(offset, created);
    if (inserted) {
      created->indexed.store(true);
    } else {
      existing = it->second;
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
