// The widths of the Gemma target model in one record. The loaders check every
// configuration value and tensor shape against a record; the public ones use
// only the production records below, so no other model shape loads in the
// program. Tests build the same classes from a smaller record (see
// GemmaTestAccess in the model and vocabulary headers).
#pragma once

namespace quorin {

struct GemmaDims {
  int hidden = 3840;
  int layers = 48;
  int heads = 16;
  int head_dim = 256;          // sliding-window layers
  int global_head_dim = 512;   // full-attention layers
  int kv_heads = 8;            // sliding-window layers
  int global_kv_heads = 1;     // full-attention layers
  int intermediate = 15360;
  int sliding_window = 1024;
  // Embedding scale of the CPU route and the kernel route (exact in bfloat16), and
  // the factor of the MLX route, which rounds to the same bfloat16 value.
  float embed_scale = 62.0f;
  float graph_embed_scale = 61.967735f;
  bool e4b_width = false;  // selects the E4B embedding function and reply head
  // The E4B layers (read only when the folder selects E4B): per-layer input
  // width, the cache-owning layers and the key-value heads of every layer.
  int per_layer = 256;
  int kv_layers = 24;
  int e4b_kv_heads = 2;

  // The full model, width 3840.
  static GemmaDims full() { return GemmaDims{}; }
  // The vocabulary side of the E4B model, width 2560.
  static GemmaDims e4b() {
    GemmaDims d;
    d.hidden = 2560;
    d.layers = 42;
    d.heads = 8;
    d.kv_heads = 2;
    d.global_kv_heads = 2;
    d.intermediate = 10240;
    d.sliding_window = 512;
    d.embed_scale = 50.5f;
    d.graph_embed_scale = 50.5f;
    d.e4b_width = true;
    return d;
  }

  static bool full_layer(int i) { return i % 6 == 5; }
};

// The widths of the speculative drafter and of the target state it reads.
struct GemmaDrafterDims {
  int hidden = 1024;
  int backbone = 3840;         // the target's width
  int heads = 16;
  int head_dim = 256;          // sliding layers, also the target's last sliding layer
  int global_head_dim = 512;   // the full-attention layer
  int kv_heads = 8;            // the target's last sliding layer
  int global_kv_heads = 1;     // the target's last full-attention layer
  int intermediate = 8192;
  int sliding_window = 1024;
};

}  // namespace quorin
