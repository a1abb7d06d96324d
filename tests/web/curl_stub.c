/* Stands in for libcurl with only its global initialisation, so a loader
   that needs the rest must refuse it. */
int curl_global_init(long flags) { return (int)(flags & 0); }
