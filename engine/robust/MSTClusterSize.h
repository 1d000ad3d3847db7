#ifndef MSTClusterSize_h
#define MSTClusterSize_h

// A cluster label and its number of vertices. In a heap the larger cluster
// comes out first.
struct MSTClusterSize
{
  unsigned int Label = 0;
  unsigned int Count = 0;

  bool operator<(const MSTClusterSize & other) const { return Count > other.Count; }
};

#endif
