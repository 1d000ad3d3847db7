#ifndef MSTEdge_h
#define MSTEdge_h

// An edge of the spanning tree: two vertex numbers and the Euclidean distance
// between their samples. In a heap the lighter edge comes out first.
struct MSTEdge
{
  unsigned int FirstVertex = 0;
  unsigned int SecondVertex = 0;
  float        Weight = 0.0f;

  bool operator<(const MSTEdge & other) const { return Weight < other.Weight; }
};

#endif
