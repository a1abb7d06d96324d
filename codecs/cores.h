// The low-bit-rate voice coders: free functions over caller-owned states.
// Samples are 16-bit mono PCM at 8000 Hz; every coder works on whole frames
// of a fixed size (see the codec module's table), except ADPCM, which codes
// any even count of samples.
#pragma once

#include <cstdint>

// IMA ADPCM state: predicted value and step index (0..88).
struct adpcm_state {
  int16_t valprev;
  int8_t index;
};

struct lpc_encoder_state;
struct lpc_decoder_state;
struct lpc10_encoder_state_definition;
struct lpc10_decoder_state_definition;
struct openlpc_encoder_state;
struct openlpc_decoder_state;
struct celp_enc_state;
struct celp_dec_state;

extern "C" {
// Codes count samples, two 4-bit codes per byte (earlier sample in the high
// nibble); returns the bytes written. An odd count codes its last sample twice.
int adpcm_coder(const int16_t *in, uint8_t *out, int count, adpcm_state *state);
// Decodes bytes into 2 x bytes samples; returns the samples written.
int adpcm_decoder(const uint8_t *in, int16_t *out, int bytes, adpcm_state *state);

// LPC 4.8 kbit/s: 160 samples <-> 12 bytes.
lpc_encoder_state *create_lpc_encoder_state(void);
void init_lpc_encoder_state(lpc_encoder_state *st);
int lpc_encode(const int16_t *in, uint8_t *out, lpc_encoder_state *st);
void destroy_lpc_encoder_state(lpc_encoder_state *st);
lpc_decoder_state *create_lpc_decoder_state(void);
void init_lpc_decoder_state(lpc_decoder_state *st);
int lpc_decode(const uint8_t *in, int16_t *out, lpc_decoder_state *st);
void destroy_lpc_decoder_state(lpc_decoder_state *st);

// LPC-10 2400 bit/s: 180 samples <-> 7 bytes.
lpc10_encoder_state_definition *create_lpc10_encoder_state(void);
void init_lpc10_encoder_state(lpc10_encoder_state_definition *st);
int lpc10_encode(const int16_t *in, uint8_t *out, lpc10_encoder_state_definition *st);
void destroy_lpc10_encoder_state(lpc10_encoder_state_definition *st);
lpc10_decoder_state_definition *create_lpc10_decoder_state(void);
void init_lpc10_decoder_state(lpc10_decoder_state_definition *st);
int lpc10_decode(const uint8_t *in, int16_t *out, lpc10_decoder_state_definition *st);
void destroy_lpc10_decoder_state(lpc10_decoder_state_definition *st);

// OpenLPC 1.4/1.8 kbit/s: 320 or 250 samples <-> 7 bytes.
openlpc_encoder_state *create_openlpc_encoder_state(void);
void init_openlpc_encoder_state(openlpc_encoder_state *st, int framelen);
int openlpc_encode(const int16_t *in, uint8_t *out, openlpc_encoder_state *st);
void destroy_openlpc_encoder_state(openlpc_encoder_state *st);
openlpc_decoder_state *create_openlpc_decoder_state(void);
void init_openlpc_decoder_state(openlpc_decoder_state *st, int framelen);
int openlpc_decode(const uint8_t *in, int16_t *out, openlpc_decoder_state *st);
void destroy_openlpc_decoder_state(openlpc_decoder_state *st);

// CELP 4.5/3.0/2.3 kbit/s: 240, 360 or 480 samples <-> 17 bytes.
celp_enc_state *create_celp_encoder_state(void);
void init_celp_encoder_state(celp_enc_state *st, int framelen);
celp_enc_state *celp_set_codebook_len(celp_enc_state *st, int len);
int celp_encode(const int16_t *in, uint8_t *out, celp_enc_state *st);
void destroy_celp_encoder_state(celp_enc_state *st);
celp_dec_state *create_celp_decoder_state(void);
void init_celp_decoder_state(celp_dec_state *st, int framelen);
int celp_decode(const uint8_t *in, int16_t *out, celp_dec_state *st);
void destroy_celp_decoder_state(celp_dec_state *st);
}
