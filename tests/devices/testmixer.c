/* The test mixer: an ALSA external control plugin with the controls of a
 * DAC's own volume, so that the mixer option is tested without a sound card.
 *
 *   ctl.qmix { type quorvel_mixer file "/tmp/.../mixer.log" }
 *
 * "Master Playback Volume": two channels, 0..255 in steps of 0.5 dB from
 * -127.5 dB (0, muted) to 0 dB (255); "Master Playback Switch": two
 * channels. Every write appends the whole state to the file as one line
 * "volume <left> <right> switch <left> <right>". The state lives as long as
 * the handle, which the player keeps open. */
#include <alsa/asoundlib.h>
#include <alsa/control_external.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { VOLUME, SWITCH, COUNT };
static const char *const names[COUNT] = {"Master Playback Volume", "Master Playback Switch"};
/* SNDRV_CTL_TLVT_DB_SCALE: min -127.50 dB, step 0.50 dB, the lowest value mutes. */
static const unsigned int db_scale[4] = {1, 2 * sizeof(unsigned int), (unsigned int)-12750, 50 | 0x10000};

struct mixer {
    snd_ctl_ext_t ext;
    long volume[2], on[2];
    char *path;
};

static void append_state(struct mixer *m) {
    FILE *f = fopen(m->path, "a");
    if (!f) return;
    fprintf(f, "volume %ld %ld switch %ld %ld\n", m->volume[0], m->volume[1], m->on[0], m->on[1]);
    fclose(f);
}

static void mixer_close(snd_ctl_ext_t *ext) {
    struct mixer *m = ext->private_data;
    free(m->path);
    free(m);
}

static int elem_count(snd_ctl_ext_t *ext) {
    (void)ext;
    return COUNT;
}

static int elem_list(snd_ctl_ext_t *ext, unsigned int offset, snd_ctl_elem_id_t *id) {
    (void)ext;
    if (offset >= COUNT) return -EINVAL;
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_id_set_name(id, names[offset]);
    return 0;
}

static snd_ctl_ext_key_t find_elem(snd_ctl_ext_t *ext, const snd_ctl_elem_id_t *id) {
    (void)ext;
    const char *name = snd_ctl_elem_id_get_name(id);
    for (unsigned int k = 0; k < COUNT; k++)
        if (strcmp(name, names[k]) == 0) return k;
    return SND_CTL_EXT_KEY_NOT_FOUND;
}

static int get_attribute(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, int *type, unsigned int *acc, unsigned int *count) {
    (void)ext;
    *type = key == VOLUME ? SND_CTL_ELEM_TYPE_INTEGER : SND_CTL_ELEM_TYPE_BOOLEAN;
    *acc = SND_CTL_EXT_ACCESS_READWRITE | (key == VOLUME ? SND_CTL_EXT_ACCESS_TLV_READ : 0);
    *count = 2;
    return 0;
}

static int get_integer_info(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, long *imin, long *imax, long *istep) {
    (void)ext;
    *imin = 0;
    *imax = key == VOLUME ? 255 : 1;
    *istep = 1;
    return 0;
}

static int read_integer(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, long *value) {
    struct mixer *m = ext->private_data;
    const long *v = key == VOLUME ? m->volume : m->on;
    value[0] = v[0];
    value[1] = v[1];
    return 0;
}

static int write_integer(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, long *value) {
    struct mixer *m = ext->private_data;
    long *v = key == VOLUME ? m->volume : m->on;
    int changed = v[0] != value[0] || v[1] != value[1];
    v[0] = value[0];
    v[1] = value[1];
    append_state(m);
    return changed;
}

static int read_event(snd_ctl_ext_t *ext, snd_ctl_elem_id_t *id, unsigned int *event_mask) {
    (void)ext;
    (void)id;
    (void)event_mask;
    return -EAGAIN;
}

static const snd_ctl_ext_callback_t callbacks = {
    .close = mixer_close,
    .elem_count = elem_count,
    .elem_list = elem_list,
    .find_elem = find_elem,
    .get_attribute = get_attribute,
    .get_integer_info = get_integer_info,
    .read_integer = read_integer,
    .write_integer = write_integer,
    .read_event = read_event,
};

SND_CTL_PLUGIN_DEFINE_FUNC(quorvel_mixer) {
    (void)root;
    const char *path = NULL;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *id;
        if (snd_config_get_id(n, &id) < 0) continue;
        if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) continue;
        if (strcmp(id, "file") == 0 && snd_config_get_string(n, &path) == 0) continue;
        SNDERR("Unknown field %s", id);
        return -EINVAL;
    }
    if (!path) {
        SNDERR("quorvel_mixer needs a file");
        return -EINVAL;
    }
    struct mixer *m = calloc(1, sizeof *m);
    if (!m) return -ENOMEM;
    m->path = strdup(path);
    m->volume[0] = m->volume[1] = 255;
    m->on[0] = m->on[1] = 1;
    m->ext.version = SND_CTL_EXT_VERSION;
    m->ext.card_idx = 0;
    strcpy(m->ext.id, "qmix");
    strcpy(m->ext.driver, "quorvel_mixer");
    strcpy(m->ext.name, "Quorvel test mixer");
    strcpy(m->ext.longname, "Quorvel test mixer");
    strcpy(m->ext.mixername, "Quorvel test mixer");
    m->ext.poll_fd = -1;
    m->ext.callback = &callbacks;
    m->ext.private_data = m;
    m->ext.tlv.p = db_scale;
    int err = snd_ctl_ext_create(&m->ext, name, mode);
    if (err < 0) {
        free(m->path);
        free(m);
        return err;
    }
    *handlep = m->ext.handle;
    return 0;
}

SND_CTL_PLUGIN_SYMBOL(quorvel_mixer);
